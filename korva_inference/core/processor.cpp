// BaseSkillProcessor's operations. The numbered comments are the steps of
// docs/steps.md, "The skill processor".
#include "core/processor.hpp"

#include "core/arrays.hpp"
#include "core/classes.hpp"
#include "core/dispatch.hpp"
#include "core/masks.hpp"

namespace kv::processor {

using namespace nb::literals;

handle node_common() {
    // A raw pointer has no destructor, so nothing tries to release the module at process exit,
    // when the interpreter may already be gone.
    static PyObject *module = nullptr;
    return made_once(module, [] { return import("korva_inference.node_common"); });
}

namespace {

object nc(handle name) { return read_attr(node_common(), name); }

}  // namespace

OwnFunction own_process_sim_sensors{"process_sim_sensors"};
OwnFunction own_compute_action_mask{"compute_action_mask"};
OwnFunction own_process_action{"process_action"};

void capture_own_functions(handle cls) {
    own_process_sim_sensors.capture(cls);
    own_compute_action_mask.capture(cls);
    own_process_action.capture(cls);
}

namespace {

object space_utils() { return nc(KV_ID(space_utils)); }

// The version to ask a remote manager for: get_korva_version of the skill's
// implementation class (`skill` given) or of `address` (a perceptor);
// "latest" when getting the class or the version raises an Exception.
// Only plain objects as parameters: GCC 12 destroys an aggregate or a lambda
// closure built as an argument of a coroutine inside `co_await` twice, which
// released what it captured once too often.
Coro korva_version(object skill, object address) {
    try {
        // None for the skill is what selects the address; a caller passes one of the two and None
        // for the other.
        object target = skill.is_none() ? address : skill.attr(KV_ID(get_impl_cls))();
        object asking = nc(KV_ID(plugin_util)).attr(KV_ID(get_korva_version))(target);
        // The awaitable is already made, so the target is let go here and is not held while the
        // lookup is suspended.
        target.reset();
        co_return co_await std::move(asking);
    } catch (nb::python_error &e) {
        // Cancellation and similar non-Exception errors must go on to the caller; answering
        // "latest" to them would let a cancelled initialisation continue.
        if (!is_exception(e)) throw;
        co_return nb::str("latest");
    }
}

// Ask a remote-manager family for a new remote object; keep the second item
// of the (client id, object) pair it answers.
Coro create_with_client(object family, object url, object version) {
    // The call is made into a named local and then moved into co_await, which keeps temporaries
    // out of the await expression.
    object creating = family("create_with_client", "env_init"_a = url, "version"_a = version);
    object answer = co_await std::move(creating);
    co_return unpack_pair(answer).second;
}

}  // namespace

// --- construction and initialisation -------------------------------------------

void construct(handle self, handle context) {
    // Construction makes plain calls only and leaves the teacher, controller, perceptors and
    // derived spaces empty. They are filled in by init, which has to be awaited before the sensor
    // pipeline can filter and flatten anything.
    self.attr(KV_ID(context)) = context;
    self.attr(KV_ID(teacher)) = nb::none();
    self.attr(KV_ID(controller)) = nb::none();
    self.attr(KV_ID(observation_space)) = nb::none();
    self.attr(KV_ID(brindavel_sensor_space)) = nb::none();
    self.attr(KV_ID(perceptors)) = nb::list();
    self.attr(KV_ID(skill_group_skill_processors)) = nb::list();
    self.attr(KV_ID(post_skill_group_skill_processor)) = nb::none();
    object skill = context.attr(KV_ID(skill));
    self.attr(KV_ID(sim_sensor_space)) = skill.attr(KV_ID(get_sim_sensor_space))();
    object action_space = skill.attr(KV_ID(get_action_space))();
    self.attr(KV_ID(action_space)) = action_space;
    // The test has to come before the two mask attributes below, which call methods on the action
    // space. When it raises, the attributes set so far remain, with action_space stored as None.
    if (action_space.is_none())
        raise(PyExc_Exception,
              "Unable to make a DRL SkillProcessor without an action space. Please check to "
              "ensure the training order of the agent allows for this skill to be used at this "
              "point in time.");
    self.attr(KV_ID(action_mask_space)) = action_space.attr(KV_ID(get_action_mask_space))();
    self.attr(KV_ID(no_action_mask)) = action_space.attr(KV_ID(get_no_action_mask))();
    self.attr(KV_ID(filtered_brindavel_sensor_space)) = nb::none();
    // An empty dict means that no sensors have been chosen yet; init tests for that length and
    // then falls back to the agent's sensors.
    self.attr(KV_ID(filter_keys)) = nb::dict();
    self.attr(KV_ID(done)) = false;
    self.attr(KV_ID(_is_initialized)) = false;
}

namespace {

// An iterator over the agent's perceptors; a null object when it has none.
object perceptor_iterator(handle agent) {
    object perceptors = agent.attr(KV_ID(perceptors));
    if (perceptors.is_none()) return object();
    return checked(PyObject_GetIter(perceptors.ptr()));
}

Coro init_body(object self) {
    Kept context = object(self.attr(KV_ID(context)));
    Kept skill = object(context.attr(KV_ID(skill)));
    Kept network_util = nc(KV_ID(network_util));

    // 1. The skill's own teacher or controller, local or remote.
    if (truthy(skill.attr(KV_ID(is_remote))())) {
        // The skill is given and the address is None, so the version comes from the implementation
        // class. For perceptors below it is the other way round.
        Kept version = co_await korva_version(skill, nb::none());
        object url = network_util.attr(KV_ID(get_korva_url))(skill.attr(KV_ID(get_impl_cls))());
        bool controller = truthy(skill.attr(KV_ID(is_controller))());
        // is_controller is asked once, and its answer picks both the manager family here and the
        // attribute that receives the object below, so the two cannot disagree.
        object family = context.attr(KV_ID(network_mgr))
                            .attr(controller ? "call_remote_controller_mgr" : "call_remote_skill_mgr");
        object remote = co_await create_with_client(std::move(family), std::move(url), version);
        self.attr(controller ? "controller" : "teacher") = remote;
    } else if (truthy(skill.attr(KV_ID(is_controller))())) {
        // A local skill gets its object without an await. As in the remote case, a single
        // attribute is written, and the other keeps the None from construct, which later steps
        // test to tell teachers from controllers.
        self.attr(KV_ID(controller)) = skill.attr(KV_ID(get_impl_cls_instance))();
    } else {
        self.attr(KV_ID(teacher)) = skill.attr(KV_ID(get_impl_cls_instance))();
    }

    // 2. The agent's perceptors, one after another, in the agent's order.
    Kept agent = object(context.attr(KV_ID(agent)));
    // A null iterator, meaning that the agent's perceptors are None, skips the loop; an empty
    // collection enters it and ends at once. In both cases self.perceptors gains nothing.
    if (Kept each = perceptor_iterator(agent)) {
        while (Kept perceptor = next_item(each)) {
            object instance;
            if (truthy(perceptor.attr(KV_ID(is_remote))())) {
                // The address is used twice, for the version lookup and as the env_init argument,
                // so it is kept across the first await.
                Kept url = object(network_util.attr(KV_ID(get_korva_url))(
                    perceptor.attr(KV_ID(get_impl_cls))()));
                // The perceptor's version is looked up by its address.
                Kept version = co_await korva_version(nb::none(), url);
                object family =
                    context.attr(KV_ID(network_mgr)).attr(KV_ID(call_remote_perceptor_mgr));
                instance = co_await create_with_client(std::move(family), url, version);
            } else {
                instance = perceptor.attr(KV_ID(get_impl_cls_instance))();
            }
            // The append comes after the instance exists, so a failure part of the way leaves the
            // perceptors before it in the list and no half-made entry. The order matches the
            // agent's, because creation is awaited one at a time.
            self.attr(KV_ID(perceptors)).attr(KV_ID(append))(instance);
        }
    }

    // 3. Skill groups: none are built by this system.
    context.attr(KV_ID(for_skill_group));
    // The empty list is still an argument of the space description below and of the sensor
    // conversion in the pipeline, so it has to be a list and not None.
    self.attr(KV_ID(skill_group_skill_processors)) = nb::list();
    self.attr(KV_ID(post_skill_group_skill_processor)) = nb::none();

    // 4. All sensors as the core library sees them.
    object describing = space_utils().attr(KV_ID(get_korva_space_info))(
        self.attr(KV_ID(sim_sensor_space)), agent.attr(KV_ID(sensors)),
        self.attr(KV_ID(perceptors)), self.attr(KV_ID(skill_group_skill_processors)));
    // The description was asked for with self.perceptors as an argument, which is why the
    // perceptors have to be built before this step.
    object sensor_space = co_await std::move(describing);
    self.attr(KV_ID(brindavel_sensor_space)) = sensor_space;
    sensor_space.reset();

    // 5. Which sensors the skill uses.
    object teacher = self.attr(KV_ID(teacher));
    object controller = self.attr(KV_ID(controller));
    // A teacher is preferred, and the controller is asked only when there is no teacher. With
    // neither, filter_keys keeps its earlier value and the fallback below decides.
    handle chooser = !teacher.is_none() ? teacher : controller;
    if (!chooser.is_none()) {
        object choosing = chooser.attr(KV_ID(filtered_sensor_space))();
        // chooser merely borrows from these two locals, so it must not be used after they are
        // reset. The awaitable has been made by then, and the frame does not hold them while it
        // waits.
        teacher.reset();
        controller.reset();
        object keys = co_await std::move(choosing);
        self.attr(KV_ID(filter_keys)) = keys;
    }
    object filter_keys = self.attr(KV_ID(filter_keys));
    // None and an empty answer are treated alike: the skill gets the agent's sensors by name. With
    // sensors a and b and an empty answer, filter_keys becomes the list of a and b.
    if (filter_keys.is_none() || nb::len(filter_keys) == 0) {
        nb::list names;
        for (handle sensor : agent.attr(KV_ID(sensors))) names.append(sensor.attr(KV_ID(name)));
        self.attr(KV_ID(filter_keys)) = names;
    }

    // 6. The part of the sensor space the skill uses.
    self.attr(KV_ID(filtered_brindavel_sensor_space)) = space_utils().attr(KV_ID(filter_space))(
        self.attr(KV_ID(brindavel_sensor_space)), self.attr(KV_ID(filter_keys)));

    // 7. What the skill's model receives.
    nb::dict mapping;
    // This flattens the filtered space, so step 6 must have run. The sensor pipeline flattens its
    // samples with the same space, which keeps the declared observation and the delivered one in
    // the same layout.
    mapping["observation"] = self.attr(KV_ID(filtered_brindavel_sensor_space)).attr(KV_ID(flatten))();
    mapping["action_mask"] = self.attr(KV_ID(action_mask_space)).attr(KV_ID(flatten))();
    self.attr(KV_ID(observation_space)) = nc(KV_ID(korva_spaces)).attr(KV_ID(Dict))(mapping);

    // 8.
    self.attr(KV_ID(_is_initialized)) = true;
    // The initialized flag is raised after the last await, so an init that fails or is cancelled
    // on a new processor leaves it false.
    self.attr(KV_ID(done)) = false;
    co_return nb::none();
}

}  // namespace

// Not a coroutine itself: it moves its argument into the body and returns the body's coroutine, so
// no second frame is created. process_sim_sensors_with, compute_action_mask, process_action, step
// and reset are built the same way.
Coro init(object self) {
    return init_body(std::move(self));
}

// --- sensors and masks ------------------------------------------------------------

// The teacher's sensor transform, when the processor has a teacher and no
// controller; a null object otherwise.
object teacher_call_transform_sensors(handle self, handle converted) {
    object teacher = read_attr(self, KV_ID(teacher));
    if (!read_attr(self, KV_ID(controller)).is_none() || teacher.is_none()) return object();
    // The result is handed back without being awaited, so the teacher reference taken here is gone
    // before the caller suspends.
    return method_call(teacher, KV_ID(transform_sensors), converted, nb::none());
}

// The two members must describe the same operation: the pipeline compares the second with what the
// instance would call and, on a match, runs the first in its place.
OwnMaskOperation base_mask_operation() { return {&compute_action_mask, &own_compute_action_mask}; }

// The pipeline with the base class's own mask operation (a plain function:
// the pipeline's frame is the only one).
Coro process_sim_sensors(object self, object sensors, object sim_action_mask,
                         object previous_action) {
    return process_sim_sensors_with(std::move(self), std::move(sensors),
                                    std::move(sim_action_mask), std::move(previous_action),
                                    base_mask_operation());
}

Coro run_sensor_pipeline(handle self, handle sensors, handle sim_action_mask,
                         handle previous_action, const OwnFunction &own, SensorPipeline run) {
    // The direct call is allowed only while the instance would reach the same function; otherwise
    // an override would be bypassed. The handles are borrowed, so the coroutine is given
    // references of its own that last as long as its frame.
    if (runs_own(self, own))
        return run(nb::borrow(self), nb::borrow(sensors), nb::borrow(sim_action_mask),
                   nb::borrow(previous_action));
    return awaited(method_call(self, KV_ID(process_sim_sensors), sensors, sim_action_mask,
                               previous_action));
}

namespace {

Coro process_sim_sensors_with_body(object self, object sensors, object sim_action_mask,
                                   object previous_action, OwnMaskOperation mask) {
    Kept context = read_attr(self, KV_ID(context));
    Kept agent_sensors = read_attr(read_attr(context, KV_ID(agent)), KV_ID(sensors));
    Kept utils = space_utils();

    // 1. Convert.
    object converting = method_call(
        utils, KV_ID(convert_sim_sensors_to_korva_sensors), sensors,
        read_attr(self, KV_ID(sim_sensor_space)), agent_sensors,
        read_attr(self, KV_ID(perceptors)), read_attr(self, KV_ID(skill_group_skill_processors)));
    Kept converted = co_await std::move(converting);

    // 2. Transform (teachers only, never with a controller).
    Kept transformed = object(converted);
    // A null object means there is nothing to transform, and the converted sensors go on
    // unchanged. The transformed sensors, not the filtered sample, are what the mask operation
    // receives and what the caller gets as the second item of the pair.
    if (object transforming = teacher_call_transform_sensors(self, converted))
        transformed = co_await std::move(transforming);

    // 3. Filter.
    object filter_keys = read_attr(self, KV_ID(filter_keys));
    object sample = method_call(utils, KV_ID(filter_sample), transformed, filter_keys);

    // 4. Normalise the skill's sensors.
    if (!read_attr(self, KV_ID(filtered_brindavel_sensor_space)).is_none()) {
        // The loop runs over the agent's sensors because normalisation is a method of the sensor.
        // A filter key that matches no sensor name, such as one for a value added by the teacher's
        // transform, keeps its value as it is.
        for (handle sensor : agent_sensors) {
            object name = read_attr(sensor, KV_ID(name));
            int member = PySequence_Contains(filter_keys.ptr(), name.ptr());
            // PySequence_Contains answers 1, 0 or -1; -1 means that a Python error is set, and
            // treating it as true would hide that error.
            if (member < 0) throw nb::python_error();
            if (member) sample[name] = method_call(sensor, KV_ID(normalize_sample), sample[name]);
        }
    }

    // 5, 6. Start the result; a missing sample is refused.
    Kept sensors_filtered = nb::dict();
    // The observation is entered before the mask, so the dict lists it first. Step 9 replaces the
    // value under the same key, which keeps that order.
    sensors_filtered["observation"] = sample;
    if (sample.is_none())
        raise_text(PyExc_Exception, "Sensor values is 'None' (original: ", sample,
                   ", filter space: ", read_attr(self, KV_ID(filtered_brindavel_sensor_space)),
                   ") for skill '",
                   method_call(read_attr(context, KV_ID(skill)), KV_ID(get_name)));

    // 7, 8. The mask, through the instance.
    sample.reset();
    // Both locals are released before the awaits below. The sample lives on in sensors_filtered,
    // from where step 9 takes it.
    filter_keys.reset();
    object action_mask;
    // mask is the operation of the class that started the pipeline. If the instance's
    // compute_action_mask is some other function, the call goes through the instance so that the
    // override decides the mask.
    if (runs_own(self, *mask.function)) {
        action_mask = co_await mask.run(self, transformed, sim_action_mask, previous_action);
    } else {
        object masking = method_call(self, KV_ID(compute_action_mask), transformed,
                                     sim_action_mask, previous_action);
        action_mask = co_await std::move(masking);
    }
    sensors_filtered["action_mask"] = action_mask;

    // 9. Flatten.
    sensors_filtered["observation"] =
        method_call(read_attr(self, KV_ID(filtered_brindavel_sensor_space)),
                    KV_ID(flatten_sample), sensors_filtered["observation"]);

    // 10.
    co_return nb::make_tuple(sensors_filtered, transformed);
}

}  // namespace

Coro process_sim_sensors_with(object self, object sensors, object sim_action_mask,
                              object previous_action, OwnMaskOperation mask) {
    return process_sim_sensors_with_body(std::move(self), std::move(sensors),
                                         std::move(sim_action_mask), std::move(previous_action),
                                         std::move(mask));
}

namespace {

// Combines the teacher's mask with the simulator's. A missing side is replaced by no_action_mask,
// and both are converted and brought to one length first, so combine_masks is not handed None or
// masks of different sizes.
Coro compute_action_mask_body(object self, object korva_obs, object sim_action_mask,
                              object previous_action) {
    // 1, 2.
    object teacher_mask;
    // Only the teacher attribute is looked at here, whereas the sensor transform also requires
    // that there be no controller. Without a teacher the mask stays a null object, which step 4
    // handles together with an answer of None.
    if (object masking = teacher_call(self, KV_ID(compute_action_mask), korva_obs, previous_action))
        teacher_mask = co_await std::move(masking);
    // 3.
    object no_action_mask = read_attr(self, KV_ID(no_action_mask));
    object skill = read_attr(read_attr(self, KV_ID(context)), KV_ID(skill));
    // With a custom action space the simulator's mask is dropped whatever it holds, and the
    // teacher's mask is combined with no_action_mask.
    if (truthy(method_call(skill, KV_ID(has_custom_action_space))))
        sim_action_mask = no_action_mask;
    // 4.
    if (!teacher_mask || teacher_mask.is_none()) teacher_mask = no_action_mask;
    if (sim_action_mask.is_none()) sim_action_mask = no_action_mask;
    // 5.
    teacher_mask = masks::base_for_combine(teacher_mask);
    // Conversion comes before measuring, so the sizes compared below are those of the forms that
    // will be combined.
    sim_action_mask = masks::base_for_combine(sim_action_mask);
    // 6.
    const Py_ssize_t teacher_size = masks::size_of(teacher_mask);
    const Py_ssize_t sim_size = masks::size_of(sim_action_mask);
    if (teacher_size != sim_size) {
        // The longer mask sets the length: with a teacher mask of 12 entries and a simulator mask
        // of 10, both are aligned to 12. Equal sizes skip the alignment.
        nb::int_ target_size(std::max(teacher_size, sim_size));
        teacher_mask = masks::base_align_length(teacher_mask, target_size);
        sim_action_mask = masks::base_align_length(sim_action_mask, target_size);
    }
    // 7.
    object total_mask =
        method_call(space_utils(), KV_ID(combine_masks), teacher_mask, sim_action_mask);
    // 8.
    co_return masks::base_for_onnx(total_mask);
}

}  // namespace

Coro compute_action_mask(object self, object korva_obs, object sim_action_mask,
                         object previous_action) {
    return compute_action_mask_body(std::move(self), std::move(korva_obs),
                                    std::move(sim_action_mask), std::move(previous_action));
}

// --- actions, steps, resets -----------------------------------------------------------

namespace {

Coro process_action_body(object self, object sim_sensors, object korva_obs, object action,
                         object sim_action_mask, object unsquash_action) {
    // Unsquashing comes first, so the teacher's transform_action receives the unsquashed action,
    // and so does the caller when there is no teacher.
    if (truthy(unsquash_action))
        action = method_call(space_utils(), KV_ID(unsquash_action), action,
                             read_attr(self, KV_ID(action_space)));
    object transforming = teacher_call(self, KV_ID(transform_action), korva_obs, action);
    // Without a teacher the action is returned here and self.previous_action is left alone; that
    // attribute records actions a teacher has transformed. It is written after the await, so a
    // failed transform keeps the old value.
    if (!transforming) co_return action;
    object processed_action = co_await std::move(transforming);
    self.attr(KV_ID(previous_action)) = processed_action;
    co_return processed_action;
}

}  // namespace

Coro process_action(object self, object sim_sensors, object korva_obs, object action,
                    object sim_action_mask, object unsquash_action) {
    return process_action_body(std::move(self), std::move(sim_sensors), std::move(korva_obs),
                               std::move(action), std::move(sim_action_mask),
                               std::move(unsquash_action));
}

namespace {

// `self.process_sim_sensors(sim_sensors, info.get("action_mask"),
// previous_action=action)`, made outside the step's frame, which then holds no
// reference to the mask across the suspension.
object step_sensors(handle self, handle sim_sensors, handle info, handle action) {
    // A missing action_mask entry becomes None, which the base mask operation replaces with
    // no_action_mask.
    object sim_mask = info.attr(KV_ID(get))("action_mask", nb::none());
    // The call goes through the instance, so a subclass's own process_sim_sensors is used for
    // steps as well.
    return self.attr(KV_ID(process_sim_sensors))(sim_sensors, sim_mask,
                                                 "previous_action"_a = action);
}

Coro step_body(object self, object sim_sensors, object sim_reward, object sim_terminated,
               object truncated_in, object info, object action) {
    object processing = step_sensors(self, sim_sensors, info, action);
    Kept pair = co_await std::move(processing);
    auto [filtered, obs] = unpack_pair(pair);
    Kept sensors_filtered = std::move(filtered), korva_obs = std::move(obs);

    // These are the results when there is no teacher, as with a controller: reward 0.0, with
    // success and termination False, which makes truncated False too.
    Kept reward = nb::float_(0.0);
    Kept success = nb::bool_(false);
    Kept terminated = nb::bool_(false);
    Kept teacher = object(self.attr(KV_ID(teacher)));
    if (!teacher.is_none()) {
        // The three questions are awaited one after another, not together, so a teacher that keeps
        // state between them sees reward, success and termination in this order. An exception from
        // one of them ends the step without a result.
        object rewarding = teacher.attr(KV_ID(compute_reward))(korva_obs, action, sim_reward);
        reward = co_await std::move(rewarding);
        object judging = teacher.attr(KV_ID(compute_success_criteria))(korva_obs, action);
        success = co_await std::move(judging);
        object ending = teacher.attr(KV_ID(compute_termination))(korva_obs, action);
        terminated = co_await std::move(ending);
    }
    // This is success or terminated in the Python sense, and it passes on the object itself. With
    // success False and terminated True the result is True; with success True it is True whatever
    // terminated holds.
    object truncated = truthy(success) ? success : terminated;
    co_return nb::make_tuple(sensors_filtered, korva_obs, reward, success, terminated, truncated);
}

}  // namespace

Coro step(object self, object sim_sensors, object sim_reward, object sim_terminated,
          object truncated_in, object info, object action) {
    return step_body(std::move(self), std::move(sim_sensors), std::move(sim_reward),
                     std::move(sim_terminated), std::move(truncated_in), std::move(info),
                     std::move(action));
}

namespace {

Coro reset_body(object self) {
    Kept skill = object(self.attr(KV_ID(context)).attr(KV_ID(skill)));
    if (truthy(skill.attr(KV_ID(is_remote))())) {
        // Remote objects are kept and told to reset, unlike local ones, which are replaced below.
        // Whichever of the two attributes is None is skipped, and an exception from a remote reset
        // ends the whole reset, leaving done unchanged.
        for (const char *name : {"teacher", "controller"}) {
            object remote = self.attr(name);
            if (remote.is_none()) continue;
            object resetting = remote.attr(KV_ID(reset))();
            // The local reference is dropped before the await, so the frame waits with the
            // awaitable alone.
            remote.reset();
            co_await std::move(resetting);
        }
    } else if (truthy(skill.attr(KV_ID(is_controller))())) {
        // A local implementation is reset by taking a new one from get_impl_cls_instance. Code
        // that keeps a reference to the old controller or teacher would go on using that object,
        // so it has to be read from self again.
        self.attr(KV_ID(controller)) = skill.attr(KV_ID(get_impl_cls_instance))();
    } else {
        self.attr(KV_ID(teacher)) = skill.attr(KV_ID(get_impl_cls_instance))();
    }

    object perceptors = self.attr(KV_ID(perceptors));
    // None and an empty list are both false and skip the loop.
    if (truthy(perceptors)) {
        Kept each = checked(PyObject_GetIter(perceptors.ptr()));
        // The iterator holds its own reference to the list, so this one can go before the first
        // suspension.
        perceptors.reset();
        while (object perceptor = next_item(each)) {
            // The try stands inside the loop so that an ordinary failure in one perceptor's reset
            // is dropped and the next perceptor still gets its turn.
            try {
                object resetting = perceptor.attr(KV_ID(reset))();
                perceptor.reset();
                co_await std::move(resetting);
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;  // cancellation and the like leave at once
            }
        }
    }
    self.attr(KV_ID(done)) = false;
    co_return nb::none();
}

}  // namespace

Coro reset(object self) {
    return reset_body(std::move(self));
}

object execute(handle self, object obs, object sim_action_mask, object explore,
               object previous_action, object return_as_teacher_dict) {
    // _execute is reached through the instance, so the subclass's version runs. The call yields a
    // coroutine, and the work is done when the event loop drives it below.
    object coro = self.attr(KV_ID(_execute))(obs, sim_action_mask, "explore"_a = explore,
                                             "previous_action"_a = previous_action,
                                             "return_as_teacher_dict"_a = return_as_teacher_dict);
    // asyncio.run starts an event loop of its own and raises RuntimeError if one is already
    // running in this thread, so this entry point is for synchronous callers; asynchronous code
    // has to await _execute itself.
    return nc(KV_ID(asyncio)).attr(KV_ID(run))(coro);
}

// --- what processors hand their models ---------------------------------------------------

// np.array(vector, dtype=np.float32) of a one-dimensional float32 or float64
// ndarray (any stride), made here while the conversion is exact or an
// ordinary rounding; a null object for anything else (numpy converts it).
static object float32_copy(handle vector) {
    arrays::FloatVector floats;
    // A failed open means that the object is not a vector this path can read, and the null result
    // sends the caller to numpy.
    if (!floats.open(vector)) return object();
    // The whole vector is checked before an array is made, and one unsuitable value hands all of
    // it to numpy. For example, 0.1 is merely rounded, but 1e300 lies beyond float32's limit of
    // about 3.4e38. float32 input needs no check, since its values are copied exactly.
    if (floats.is_float64())
        for (Py_ssize_t i = 0; i < floats.size(); ++i)
            if (!arrays::converts_quietly_to_float32(floats.value(i))) return object();  // NaN too
    return arrays::new_array(floats.size(), arrays::Element::f32, [&](void *out) {
        float *values = static_cast<float *>(out);
        for (Py_ssize_t i = 0; i < floats.size(); ++i)
            values[i] = static_cast<float>(floats.value(i));
    });
}

object observation_array(handle sensors_filtered) {
    const arrays::Numpy &np = arrays::numpy();
    object obs = sensors_filtered[KV_ID(observation)];
    if (object copied = float32_copy(obs)) return copied;
    // numpy does not treat a dict's values view as a sequence, so the values are put in a list
    // first. An observation with a at 1.0 and b at 2.0 becomes the array 1.0, 2.0, in the dict's
    // insertion order.
    if (PyDict_Check(obs.ptr())) obs = nb::list(obs.attr(KV_ID(values))());
    return np.np.attr(KV_ID(array))(obs, "dtype"_a = np.float32);
}

object model_mask(handle sensors_filtered) {
    handle key = KV_ID(action_mask);
    // The key is tested first so that a dict without a mask gives None and not a KeyError; a
    // stored None gives the same answer. A result of -1 is an error raised by the test itself and
    // is passed on.
    int has = PySequence_Contains(sensors_filtered.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::none();
    object mask = sensors_filtered[key];
    if (mask.is_none()) return nb::none();
    return masks::base_for_onnx(mask);
}

nb::dict teacher_dict(handle action, handle sensors_filtered, handle korva_obs) {
    nb::dict result;
    // The dict refers to the caller's objects and copies nothing, so a later change made in place
    // to one of them shows here too.
    result["action"] = action;
    result["sensors_filtered"] = sensors_filtered;
    result["korva_obs"] = korva_obs;
    return result;
}

// An ndarray's number of dimensions read in place; any other object asked.
static Py_ssize_t ndim_of(handle array) {
    arrays::ArrayInfo info;
    if (arrays::inspect(array, info)) return info.ndim;
    return nb::cast<Py_ssize_t>(array.attr(KV_ID(ndim)));
}

object first_row(handle action_dist_inputs) {
    // An output of shape (1, 6) gives its row of shape (6,), while one that already has shape (6,)
    // is returned as the same object. In a larger batch the rows after the first are ignored.
    if (ndim_of(action_dist_inputs) > 1)
        return action_dist_inputs[nb::int_(0)];
    return nb::borrow(action_dist_inputs);
}

}  // namespace kv::processor
